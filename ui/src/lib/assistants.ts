// The four assistants the core knows. The default one is sent without `assistantId`.

export type AssistantId = '' | 'plan' | 'budget' | 'literacy';

export interface Assistant {
  id: AssistantId;
  name: string;
  description: string;
  suggestions: string[];
}

export const ASSISTANTS: readonly Assistant[] = [
  {
    id: '',
    name: 'Финансовый коуч',
    description: 'Отвечает на любые вопросы о личных финансах и помогает разобраться в ситуации.',
    suggestions: [
      'С чего начать, если я хочу навести порядок в деньгах?',
      'Как создать финансовую подушку безопасности?',
      'Стоит ли досрочно гасить кредит или лучше копить?',
    ],
  },
  {
    id: 'plan',
    name: 'Планировщик целей',
    description: 'Помогает поставить финансовую цель и разбить её на понятные шаги.',
    suggestions: [
      'Хочу накопить на первый взнос по ипотеке за три года. Как это спланировать?',
      'Помоги составить план накоплений на отпуск.',
      'Как совместить погашение долгов и накопления?',
    ],
  },
  {
    id: 'budget',
    name: 'Бюджет',
    description: 'Разбирает доходы и расходы и помогает составить бюджет, который работает.',
    suggestions: [
      'Помоги составить бюджет на месяц при доходе 80 000 ₽.',
      'Как понять, куда уходят деньги?',
      'Что такое правило 50/30/20 и подходит ли оно мне?',
    ],
  },
  {
    id: 'literacy',
    name: 'Финансовая грамотность',
    description: 'Простыми словами объясняет понятия: вклады, кредиты, инвестиции, налоги.',
    suggestions: [
      'Чем вклад отличается от накопительного счёта?',
      'Что такое ИИС и кому он выгоден?',
      'Как работает сложный процент?',
    ],
  },
];

export function assistantById(id: string | undefined | null): Assistant {
  return ASSISTANTS.find((a) => a.id === (id ?? '')) ?? ASSISTANTS[0];
}

export function isAssistantId(value: unknown): value is AssistantId {
  return typeof value === 'string' && ASSISTANTS.some((a) => a.id === value);
}
